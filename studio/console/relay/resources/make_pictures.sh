#!/bin/sh
# Draws the relay panel's pictures (our own, plain shapes) with ImageMagick.
# Run from this folder when a picture changes; the PNGs are kept in git.
set -eu
font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
png() { convert "$@" -strip -define png:color-type=6 "PNG32:$out"; }

# The empty panel: a dark card with "RTMP" and a play mark.
rtmp() { # name background mark
  out=$1.png png -size 140x105 xc:"$2" -fill "$3" -draw 'polygon 58,30 58,62 84,46' \
    -font $font -pointsize 13 -gravity center -annotate +0+28 '打开直播'
}
rtmp RtmpButton_Hover '#2a2a2e' '#9a9aa2'
rtmp RtmpButton_Normal '#34343a' '#fe356b'
rtmp RtmpButton_checked '#202024' '#fe356b'
# The local file button: a small folder.
folder() { # name colour
  out=$1.png png -size 22x17 xc:none -fill "$2" -draw 'roundrectangle 1,4 20,15 2,2' -draw 'rectangle 1,2 8,5'
}
folder LocalVideoButton_Hover '#9a9aa2'
folder LocalVideoButton_Normal '#fe356b'
folder LocalVideoButton_checked '#c02050'
# Close cross.
out=butClosePreview_Normal.png png -size 16x16 xc:none -fill '#00000080' -draw 'circle 7,7 7,0' \
  -stroke white -strokewidth 2 -draw 'line 4,4 11,11 line 11,4 4,11'
out=butClosePreview_Enter.png png -size 16x16 xc:none -fill '#fe356b' -draw 'circle 7,7 7,0' \
  -stroke white -strokewidth 2 -draw 'line 4,4 11,11 line 11,4 4,11'
out=bkPreviewToolbox.png png -size 134x20 xc:'#000000a0'
# Speaker: sounding (not muted) and crossed (muted).
out=butSpeakSelected_checked.png png -size 14x14 xc:none -fill white -draw 'polygon 2,5 5,5 9,2 9,12 5,9 2,9' \
  -stroke white -fill none -draw 'arc 8,4 13,10 -60,60'
out=butSpeak_checked.png png -size 14x14 xc:none -fill '#9a9aa2' -draw 'polygon 2,5 5,5 9,2 9,12 5,9 2,9' \
  -stroke '#fe356b' -strokewidth 2 -draw 'line 1,1 12,12'
