#!/bin/sh
# Draws the tool's pictures (plain shapes) into data/; run once, the results
# are committed.
set -eu
cd "$(dirname "$0")/data"
font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
img() {  # file size colour [extra filter]
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "color=c=$3:s=$2" ${4:+-vf "$4"} -frames:v 1 "$1"
}
V=Images/Video C=Images/Common P=Images/Video/PlayerBottomSplit
img $V/Cutter_VideoInfo_Bottom.png 485x372 0xF4F6F9 "drawbox=x=0:y=0:w=iw:h=ih:color=0xC8D0DA:t=2"
img $V/Music_Duration_Bottom.png 100x30 0xE8EDF3 "drawbox=x=0:y=0:w=iw:h=ih:color=0xB8C4D0:t=1"
img $V/Cut_DateTime_Bottom.png 100x22 0xFFFFFF "drawbox=x=0:y=0:w=iw:h=ih:color=0x999999:t=1"
img $P/Bottom_ForTessaro.png 200x40 0x2B2F36
for f in Left Right; do img $P/$f.png 8x8 0x3A3F47; done
for f in Top Bottom; do img $P/$f.png 8x8 0x3A3F47; done
for f in LeftTop RightTop LeftBottom RightBottom; do img $P/$f.png 8x8 0x30343B; done
img $V/FormatList_Normal.png 170x40 0x3B4654
img $V/FormatList_On.png 170x40 0x4E5D70
img $V/FormatList_Select.png 170x40 0x2F80D1
img $V/FormatList_Split.png 170x2 0x2C3540
img $V/Format.png 720x560 0xE9E7E8 "drawbox=x=0:y=0:w=iw:h=48:color=0x2F80D1:t=fill,drawbox=x=0:y=50:w=170:h=450:color=0x3B4654:t=fill"
img $V/Format_Bottom_Normal_Normal.bmp 120x120 0xFCFAF9
img $V/Format_Bottom_Normal_On.bmp 120x120 0xEEF4FB "drawbox=x=2:y=2:w=116:h=116:color=0xA9C8EA:t=1"
img $V/Format_Bottom_Select_Normal.bmp 120x120 0xDCEBFA "drawbox=x=2:y=2:w=116:h=116:color=0x2F80D1:t=2"
img $V/Format_Bottom_Select_On.bmp 120x120 0xCFE3F8 "drawbox=x=2:y=2:w=116:h=116:color=0x2F80D1:t=3"
img $C/LoadFile.png 423x176 0xF7F9FB "drawbox=x=0:y=0:w=iw:h=40:color=0x2F80D1:t=fill,drawbox=x=0:y=0:w=iw:h=ih:color=0x2F80D1:t=2"
img $C/Speaker.png 18x18 0xFFFFFF "drawbox=x=3:y=6:w=5:h=6:color=0x4A5563:t=fill,drawbox=x=8:y=3:w=4:h=12:color=0x4A5563:t=fill"
for kind in Add Music Record; do
  case $kind in Add) c=0x2F80D1;; Music) c=0x27AE60;; Record) c=0xD64541;; esac
  img $C/SmallIcon_${kind}_Normal.png 16x16 $c
  img $C/SmallIcon_${kind}_On.png 16x16 $c "eq=brightness=0.15"
  img $C/SmallIcon_${kind}_Down.png 16x16 $c "eq=brightness=-0.15"
  img $C/SmallIcon_${kind}_Disable.png 16x16 0xB0B0B0
done
for e in mp4 avi flv mkv mov mpg mp3 wav m4a ac3; do
  img ../data/pf/icons/$e.png 64x64 0x2F80D1 \
    "drawtext=fontfile=$font:text=$(echo $e | tr a-z A-Z):fontcolor=white:fontsize=20:x=(w-tw)/2:y=(h-th)/2"
done
