#!/bin/sh
# Draws the console's pictures (our own, plain shapes) with ImageMagick.
# Run from this folder when a picture changes; the PNGs are kept in git.
set -eu
font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
d=DavavuRazu
m=DodiriviroZevu/ZoziviDuvoRiva
mkdir -p $d $m/MainSkin $m/GeneralSkin
png() { convert "$@" -strip -define png:color-type=6 "PNG32:$out"; }

# Window frame: a dark border 10 px wide around a white body.
out=$m/MainSkin/Main.png png -size 40x40 xc:'#222222' -fill white -draw 'rectangle 8,8 31,31'
out=$m/GeneralSkin/HeadPortrait.png png -size 22x22 xc:none -fill '#2f8fe8' -draw 'roundrectangle 0,0 21,21 5,5' \
  -fill white -draw 'polygon 8,6 8,16 16,11'
# Preview while the source is off: 640x480, drawn for the view's 560x420
# top-left part, which is what the view shows of it.
out=$d/camBK.png png -size 640x480 gradient:'#2b2b2b'-'#111111' -fill '#555555' \
  -draw 'roundrectangle 230,170 310,230 8,8' -draw 'polygon 310,190 340,175 340,225 310,210' \
  -fill '#888888' -font $font -pointsize 16 -gravity center -annotate +0+60 '视频已暂停'
out=$d/MenuBackground.png png -size 60x60 xc:none -fill '#3a3a3a' -draw 'rectangle 0,20 59,59' \
  -draw 'polygon 8,20 14,12 20,20'
out=$d/MenuSelected.png png -size 4x4 xc:white
out=$d/PureBlack.png png -size 640x480 xc:black

# Start button: unchecked "开始", checked "停止"; normal, hover, disabled.
start() { # name colour text
  out=$d/$1.png png -size 133x38 xc:none -fill "$2" -draw 'roundrectangle 0,0 132,37 6,6' \
    -fill white -font $font -pointsize 16 -gravity center -annotate +0+0 "$3"
}
start StartLive '#2f8fe8' '开始'
start StartLive_hover '#4aa3f5' '开始'
start StartLive_disabled '#a9c9e8' '开始'
start StopLive '#e0463c' '停止'
start StopLive_hover '#f06a60' '停止'
start StopLive_disabled '#e8b0ab' '停止'

# Round switches: speaker, microphone, camera source; on in blue, off in grey.
switch() { # name size colour mark
  s=$2; e=$(($2 - 1)); c=$(($2 / 2))
  out=$d/$1.png png -size ${s}x${s} xc:none -fill "$3" -draw "circle $c,$c $c,0" \
    -stroke white -strokewidth 1 -fill none -draw "$4"
}
for state in "" _hover _disabled; do
  case $state in _hover) on='#4aa3f5' off='#9a9a9a';; _disabled) on='#b9d3ea' off='#d6d6d6';; *) on='#2f8fe8' off='#7a7a7a';; esac
  switch SpeakerOn$state 14 $on 'polyline 4,5 6,5 9,3 9,11 6,9 4,9 4,5'
  switch SpeakerOff$state 14 $off 'polyline 4,5 6,5 9,3 9,11 6,9 4,9 4,5'
  switch MicOn$state 16 $on 'roundrectangle 6,3 10,10 2,2 line 8,11 8,13'
  switch MicOff$state 16 $off 'roundrectangle 6,3 10,10 2,2 line 8,11 8,13'
  switch CameraOn$state 28 $on 'line 11,9 11,19 line 17,9 17,19'
  switch CameraOff$state 28 $off 'polygon 11,8 20,14 11,20'
  switch CameraWindowOff$state 28 $off 'roundrectangle 7,9 17,19 2,2 polygon 17,12 21,10 21,18 17,16'
  switch CameraWindowOn$state 28 $on 'roundrectangle 7,9 17,19 2,2 polygon 17,12 21,10 21,18 17,16'
  switch Setting$state 21 $off 'circle 10,10 10,6 line 10,2 10,4 line 10,16 10,18 line 2,10 4,10 line 16,10 18,10'
done

# Small arrows and title buttons.
for state in "" _hover _disabled _checked; do
  case $state in _hover) c='#2f8fe8';; _disabled) c='#cccccc';; _checked) c='#1f6fc0';; *) c='#666666';; esac
  out=$d/DevArrow$state.png png -size 8x5 xc:none -fill $c -draw 'polygon 0,0 7,0 3,4'
  case $state in _hover) c='#ffffff';; _disabled) c='#555555';; _checked) c='#cfe6ff';; *) c='#bbbbbb';; esac
  out=$d/Close$state.png png -size 13x13 xc:none -stroke $c -strokewidth 2 -draw 'line 2,2 10,10 line 10,2 2,10'
  out=$d/Max$state.png png -size 13x13 xc:none -stroke $c -strokewidth 2 -fill none -draw 'rectangle 2,2 10,10'
  out=$d/Restore$state.png png -size 13x13 xc:none -stroke $c -strokewidth 1 -fill none -draw 'rectangle 1,4 8,11 polyline 4,4 4,1 11,1 11,8 8,8'
  out=$d/Min$state.png png -size 14x4 xc:none -fill $c -draw 'rectangle 1,1 12,2'
  out=$d/CameraDev$state.png png -size 20x20 xc:none -fill '#00000080' -draw 'roundrectangle 0,0 19,19 4,4' \
    -fill $c -draw 'polygon 5,8 15,8 10,13'
done

# Slider parts and radio indicators.
for state in "" _hover _disabled; do
  case $state in _hover) c='#4aa3f5';; _disabled) c='#c5c5c5';; *) c='#2f8fe8';; esac
  out=$d/SliderSub$state.png png -size 10x4 xc:$c
  out=$d/SliderAdd$state.png png -size 10x4 xc:'#d8d8d8'
  out=$d/SliderHandle$state.png png -size 12x12 xc:none -fill white -stroke $c -strokewidth 2 -draw 'circle 6,6 6,1'
  out=$d/RadioOff$state.png png -size 14x14 xc:none -fill white -stroke $c -draw 'circle 7,7 7,1'
  out=$d/RadioOn$state.png png -size 14x14 xc:none -fill white -stroke $c -draw 'circle 7,7 7,1' \
    -stroke none -fill $c -draw 'circle 7,7 7,4'
done

# The mini window's pulsing pause button: four series of 12 pictures, the
# ring growing brighter from 1 to 12.
f=flashing
mkdir -p $f
for n in 1 2 3 4 5 6 7 8 9 10 11 12; do
  a=$(printf '%02x' $((40 + n * 17)))
  for kind in Suspended Continue; do
    for look in Normal Hover; do
      case $kind in Suspended) c='#e0463c';; *) c='#2f8fe8';; esac
      case $look in Hover) inner='#ffffff';; *) inner='#eeeeee';; esac
      case $kind in Suspended) mark='rectangle 27,23 32,49 rectangle 41,23 46,49';; *) mark='polygon 28,22 53,36 28,50';; esac
      # The size of the mini window's button (73x73).
      out=$f/${kind}Flashing_$look$n.png png -size 73x73 xc:none -fill "$c$a" -draw 'circle 36,36 36,0' \
        -fill "$c" -draw 'circle 36,36 36,7' -stroke none -fill "$inner" -draw "$mark"
    done
  done
done

# The chat page's switch strip and refresh button.
w=WebPage
mkdir -p $w
out=$w/ShowHiddenBackground.png png -size 11x88 xc:'#e8e8e8'
for look in Normal Hover Disable; do
  case $look in Hover) c='#2f8fe8';; Disable) c='#c8c8c8';; *) c='#777777';; esac
  out=$w/hidden_$look.png png -size 11x88 xc:'#dddddd' -fill $c -draw 'polygon 3,38 8,44 3,50'
  out=$w/show_$look.png png -size 11x88 xc:'#dddddd' -fill $c -draw 'polygon 8,38 3,44 8,50'
done
for look in Normal Hover Disable Clicked; do
  case $look in Hover) c='#2f8fe8';; Disable) c='#c8c8c8';; Clicked) c='#1f6fc0';; *) c='#777777';; esac
  out=$w/refresh_$look.png png -size 18x20 xc:none -stroke $c -strokewidth 2 -fill none -draw 'arc 3,4 15,16 40,340' \
    -stroke none -fill $c -draw 'polygon 13,2 17,7 11,8'
done
