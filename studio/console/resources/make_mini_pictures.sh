#!/bin/sh
# Draws the mini window's pictures (our own, plain shapes) with ImageMagick.
# Run from this folder when a picture changes; the PNGs are kept in git.
set -eu
m=MenuInterface
mkdir -p $m
png() { convert "$@" -strip -define png:color-type=6 "PNG32:$out"; }

# Background: a dark round plate with a lighter ring.
out=$m/MenuInterface.png png -size 184x184 xc:none -fill '#2b2b2bee' -draw 'circle 92,92 92,2' \
  -fill none -stroke '#4a4a4a' -strokewidth 3 -draw 'circle 92,92 92,8'

# Start button (73x73): a blue disc with a play mark.
for look in Normal Hover Disable; do
  case $look in Hover) c='#4aa3f5';; Disable) c='#6d7f90';; *) c='#2f8fe8';; esac
  out=$m/Continue_$look.png png -size 73x73 xc:none -fill $c -draw 'circle 36,36 36,1' \
    -fill white -draw 'polygon 28,22 53,36 28,50'
done
out=$m/suspended_Disable.png png -size 73x73 xc:none -fill '#8f6b68' -draw 'circle 36,36 36,1' \
  -fill white -draw 'rectangle 27,23 32,49 rectangle 41,23 46,49'

# Stop (14x14): a square.
for look in Normal Hoverl checked Disabel; do
  case $look in Hoverl) c='#f06a60';; checked) c='#b8352c';; Disabel) c='#777777';; *) c='#e0463c';; esac
  out=$m/stop_$look.png png -size 14x14 xc:none -fill $c -draw 'roundrectangle 0,0 13,13 2,2'
done

# Camera window switch (25x22): a camera, blue when the window is open.
for look in Normal Hover Disable; do
  case $look in Hover) on='#4aa3f5' off='#cfcfcf';; Disable) on='#5d6b78' off='#5d5d5d';; *) on='#2f8fe8' off='#aaaaaa';; esac
  out=$m/CameraWindows_$look.png png -size 25x22 xc:none -fill $on -draw 'roundrectangle 1,5 16,17 2,2 polygon 17,9 24,5 24,17 17,13'
  out=$m/CameraWindowsMenu_$look.png png -size 25x22 xc:none -fill $off -draw 'roundrectangle 1,5 16,17 2,2 polygon 17,9 24,5 24,17 17,13'
done

# Back to the main window (17x17): two arrows.
for look in Normal Hover checked Disable; do
  case $look in Hover) c='#ffffff';; checked) c='#2f8fe8';; Disable) c='#5d5d5d';; *) c='#bbbbbb';; esac
  out=$m/switch_$look.png png -size 17x17 xc:none -stroke $c -strokewidth 2 -fill none \
    -draw 'rectangle 2,2 14,14' -draw 'line 5,8 11,8'
done

# Back to the chat (20x18): a speech bubble; the message mark (16x16).
for look in Normal Hover Clicked Disable; do
  case $look in Hover) c='#ffffff';; Clicked) c='#2f8fe8';; Disable) c='#5d5d5d';; *) c='#bbbbbb';; esac
  out=$m/chitchat_$look.png png -size 20x18 xc:none -fill $c -draw 'roundrectangle 0,0 19,12 3,3 polygon 4,12 9,12 4,17'
done
out=$m/MessagePrompt.png png -size 16x16 xc:none -fill '#e0463c' -draw 'circle 8,8 8,2'
