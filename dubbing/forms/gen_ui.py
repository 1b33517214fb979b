#!/usr/bin/env python3
"""Writes the dubbing tool's .ui forms from compact tables (positions are
design-time only: the pages lay themselves out in code)."""
import sys, os
from xml.sax.saxutils import escape

def widget(cls, name, geo, text=None, kids=(), extra=''):
    x, y, w, h = geo
    s = f'<widget class="{cls}" name="{name}">'
    s += f'<property name="geometry"><rect><x>{x}</x><y>{y}</y><width>{w}</width><height>{h}</height></rect></property>'
    if text is not None:
        prop = 'title' if cls == 'QGroupBox' else 'text'
        s += f'<property name="{prop}"><string>{escape(text)}</string></property>'
    s += extra
    for k in kids:
        s += widget(*k)
    return s + '</widget>'

def form(cls, base, w, h, kids, title='', custom=''):
    s = '<?xml version="1.0" encoding="UTF-8"?>\n<ui version="4.0">'
    s += f'<class>{cls}</class><widget class="{base}" name="{cls}">'
    s += f'<property name="geometry"><rect><x>0</x><y>0</y><width>{w}</width><height>{h}</height></rect></property>'
    s += f'<property name="windowTitle"><string>{escape(title)}</string></property>'
    for k in kids:
        s += widget(*k)
    return s + '</widget>' + custom + '<resources/><connections/></ui>\n'

B, L, E, C, P = 'QPushButton', 'QLabel', 'QLineEdit', 'QComboBox', 'QWidget'
ro = '<property name="readOnly"><bool>true</bool></property>'
editable = '<property name="editable"><bool>true</bool></property>'

info_rows = [('lblVideoCode', 'edVideoCode', '编码:'), ('lblVideoRate', 'edVideoRate1', '码率:'),
             ('lblVideoFrame', 'edVideoFrame', '帧率:'), ('lblVideoSize', 'edVideoSize', '尺寸:'),
             ('lblAudioCode', 'edAudioCode', '编码:'), ('lblAudioRate', 'edAudioRate1', '码率:'),
             ('lblAudioSample', 'edAudioSample', '采样率:'), ('lblChannel', 'edAudioChannel', '声道:')]
video_info = [(L, 'imgVideoInfoBottom', (0, 0, 485, 372)), (L, 'lblVideoInfo', (25, 27, 120, 18), '视频信息'),
              (L, 'lblAudioInfo', (25, 195, 120, 18), '音频信息')]
for i, (l, e, t) in enumerate(info_rows):
    video_info.append((L, l, (35, 40 + i * 36, 80, 18), t))
    video_info.append((E, e, (125, 40 + i * 36, 340, 22), ' ---', (), ro))

page1 = (P, 'pnAddFile', (0, 0, 986, 600), None, [
    (B, 'btnAddFile', (30, 30, 110, 32), '添加视频'),
    (E, 'edFile', (150, 35, 800, 24), '', (), ro),
    (P, 'pnVideoInfo', (30, 100, 485, 372), None, video_info),
    (P, 'pnPlayer', (560, 100, 400, 374)),
    (B, 'btnAddFileNextStep', (850, 550, 100, 32), '下一步'),
])

page2 = (P, 'pnStep1', (0, 0, 986, 600), None, [
    (L, 'imgLeftTop', (0, 0, 8, 8)), (L, 'imgTop', (8, 0, 8, 8)), (L, 'imgRightTop', (16, 0, 8, 8)),
    (L, 'imgLeft', (0, 8, 8, 8)), (L, 'imgRight', (16, 8, 8, 8)), (L, 'imgLeftBottom', (0, 16, 8, 8)),
    (L, 'imgBottom', (8, 16, 8, 8)), (L, 'imgRightBottom', (16, 16, 8, 8)),
    (P, 'pnCutPlay', (300, 22, 400, 300)),
    (L, 'imgCtrlBottom', (300, 322, 414, 40)),
    (P, 'pnPlayCtrl', (300, 328, 414, 30), None, [
        (B, 'btnPlay', (7, 3, 24, 24), '▶'), (B, 'btnPause', (7, 3, 24, 24), '❚❚'),
        (B, 'btnStop', (41, 3, 24, 24), '■'), (L, 'lblCurrentTime', (100, 6, 90, 18), '00:00:00.000'),
        (L, 'lblSplit', (193, 6, 8, 18), '/'), (L, 'lblTotalTime', (204, 6, 90, 18), '00:00:00.000'),
        (B, 'btnPreview', (330, 3, 80, 24), '预览')]),
    ('TImagePanel', 'pnSettings', (10, 390, 966, 200), None, [
        (L, 'lblTimeLine_Tip', (10, 4, 300, 18), '时间线'),
        (B, 'btnTabMusic', (10, 26, 90, 26), '背景音乐'), (B, 'btnTabRecord', (104, 26, 90, 26), '配音'),
        (L, 'Shape2_TabBottom', (10, 52, 946, 2)),
        (L, 'lblMusicBottom', (10, 60, 936, 30)), (L, 'lblRecordBottom', (10, 96, 936, 30)),
        (L, 'imgSlip', (10, 56, 10, 74)),
        (P, 'pnMusic', (10, 140, 946, 56), None, [
            (B, 'btnNewMusic', (0, 14, 90, 28), '添加音乐'), (B, 'btnDeleteMusic', (96, 14, 28, 28), '－'),
            (B, 'btnClear', (130, 14, 28, 28), '×'), (B, 'btnSetVolumeAspect', (164, 14, 28, 28), '◐'),
            (B, 'btnNewRecord', (0, 14, 90, 28), '开始录音'), (B, 'btnDeleteRecord', (96, 14, 28, 28), '－'),
            ('QCheckBox', 'chkDiableOriginalAudio', (210, 18, 150, 20), '去除原声'),
            (L, 'lblAudioDevice', (370, 18, 70, 20), '录音设备'),
            (B, 'btnAdvanceAudioSet', (450, 14, 90, 28), '高级设置')]),
    ]),
    ('QGroupBox', 'gbDurationInfo', (10, 200, 300, 150), '片段信息', [
        (L, 'lblName_Tip', (10, 24, 60, 18), '名称:'), (L, 'lblName', (80, 24, 200, 18), ''),
        (L, 'lblVolumeAspect_Tip', (10, 48, 60, 18), '音量:'), (L, 'lblDurationTime_Tip', (10, 72, 60, 18), '时长:'),
        (L, 'lblDurationStartTime', (10, 96, 60, 18), '开始:'), (L, 'lblDurationEndTime', (10, 120, 60, 18), '结束:'),
        ('QSpinBox', 'sedExample', (200, 96, 10, 10))]),
    (B, 'btnBackStep', (760, 550, 100, 32), '上一步'),
    (B, 'btnNextStep', (870, 550, 100, 32), '下一步'),
])

vrows = [('lblVideo_Code', 'cmbVideoCoder', 'lblOriginal_VideoCode', '编码'),
         ('lblVideo_Size', 'cmbResolution', 'lblOriginal_VideoSize', '尺寸'),
         ('lblVideo_Bitrate', 'cmbVideoRate', 'lblOriginal_VideoRate', '码率'),
         ('lblVideo_Frame', 'cmbFrameRate', 'lblOriginal_FrameRate', '帧率'),
         ('lblVideo_Aspect', 'cmbAspectRatio', 'lblOriginal_Aspect', '宽高比'),
         ('lblVideo_Disable', 'cmbVideoForbid', None, '禁用视频'),
         ('lblVideo_AutoPad', 'cmbAutoPad', None, '自动补边'),
         ('lblVideoQuality', 'cmbVideoQuality', None, '视频质量')]
arows = [('lblAudio_Code', 'cmbAudioCoder', 'lblOriginal_AudioCode', '编码'),
         ('lblAudio_Sample', 'cmbSampleRate', 'lblOriginal_SampleRate', '采样率'),
         ('lblAudio_Bitrate', 'cmbAudioRate', 'lblOriginal_AudioRate', '码率'),
         ('lblAudio_Channel', 'cmbChannel', 'lblOriginal_Channel', '声道'),
         ('lblAudio_ChannelCollect', 'cmbChannelCollect', None, '声道选择'),
         ('lblAudio_Disable', 'cmbAudioForbid', None, '禁用音频'),
         ('lblAudioQuality', 'cmbAudioQuality', None, '音频质量')]
common = [(L, 'lblVideoOption', (12, 8, 150, 20), '视频选项'), (L, 'lblAudioOption', (375, 8, 150, 20), '音频选项'),
          (L, 'lblOriginalVideo', (113, 22, 80, 16), '原始'), (L, 'lblDestVideo', (204, 22, 80, 16), '目标'),
          (L, 'lblOriginalAudio', (476, 22, 80, 16), '原始'), (L, 'lblDestAudio', (567, 22, 80, 16), '目标')]
for i, (l, c, o, t) in enumerate(vrows):
    common += [(L, l, (12, 40 + i * 34, 95, 22), t), (C, c, (204, 40 + i * 34, 145, 22), None, (), editable)]
    if o: common.append((L, o, (113, 40 + i * 34, 90, 22), ''))
for i, (l, c, o, t) in enumerate(arows):
    common += [(L, l, (375, 40 + i * 34, 95, 22), t), (C, c, (567, 40 + i * 34, 145, 22), None, (), editable)]
    if o: common.append((L, o, (476, 40 + i * 34, 90, 22), ''))
common += [(L, 'lblVolume_Tip', (375, 284, 60, 22), '音量'), (L, 'imgSpeaker', (440, 286, 18, 18)),
           ('QSlider', 'tbVolume', (462, 284, 200, 22), None, (),
            '<property name="orientation"><enum>Qt::Horizontal</enum></property>'
            '<property name="minimum"><number>2</number></property><property name="maximum"><number>50</number></property>'
            '<property name="value"><number>10</number></property>'),
           (L, 'lblVolumePercent', (668, 284, 50, 22), '100%'),
           (P, 'pnCommon_Simple', (0, 280, 728, 30))]
page3 = (P, 'pnStep2', (0, 0, 986, 600), None, [
    (L, 'lblOutPut_Tip', (50, 38, 70, 20), '输出文件:'),
    (E, 'edOutput', (125, 36, 811, 24)),
    (B, 'btnBrowse', (850, 37, 42, 22), '...'), (B, 'btnFindTarget', (894, 37, 40, 22), '⌕'),
    (L, 'lblDestFormat_Tip', (50, 92, 70, 20), '输出格式:'),
    (C, 'cmbFormatType', (125, 90, 811, 24)),
    (L, 'lblDestFormat', (125, 144, 80, 24), ''),
    (B, 'btnSelectFormat', (215, 142, 110, 28), '选择格式'),
    ('QCheckBox', 'chkMoreSet', (355, 146, 120, 20), '更多设置'),
    (P, 'pnCommon', (129, 190, 728, 320), None, common),
    (P, 'pnRMVB', (129, 190, 728, 200), None, [
        (L, 'lblCompress', (20, 20, 90, 22), '压缩方式'), (C, 'cmbRMVBCompress', (120, 20, 160, 22)),
        (L, 'lblQuality', (20, 56, 90, 22), '质量'), (C, 'cmbRMVBQuality', (120, 56, 160, 22)),
        (L, 'lblsize', (20, 92, 90, 22), '尺寸'),
        ('QRadioButton', 'rdRMVBOriginal', (120, 92, 120, 22), '原始尺寸'),
        ('QRadioButton', 'rdRMVBCustom', (120, 120, 120, 22), '自定义'),
        (E, 'edRMVBWidth', (250, 120, 60, 22)), (E, 'edRMVBHeight', (320, 120, 60, 22))]),
    (B, 'btnBackStep2', (760, 550, 100, 32), '上一步'),
    (B, 'btnNextStep2', (870, 550, 100, 32), '下一步'),
])
page4 = (P, 'pnStep3', (0, 0, 986, 600), None, [
    ('QFrame', 'Shape3', (20, 20, 946, 500)),
    (L, 'lblInfo_Step4', (50, 80, 600, 22), '正在转换...'),
    (L, 'lblTotal_Tip', (50, 150, 100, 20), '总进度:'),
    ('QProgressBar', 'pbTotal', (50, 190, 886, 20), None, (),
     '<property name="textVisible"><bool>false</bool></property>'),
    (L, 'lblTotalPbHint', (890, 150, 46, 20), '0%'),
    (B, 'btnStopConvert', (443, 270, 100, 32), '停止'),
    (B, 'btnOpenOutFolder', (423, 270, 140, 32), '打开输出文件夹'),
    (B, 'btnBackStep3', (740, 550, 100, 32), '上一步'),
    (B, 'btnReturn', (850, 550, 110, 32), '返回'),
])

out = sys.argv[1]
open(os.path.join(out, 'mainfrm.ui'), 'w').write(form('TfrmMain', 'QWidget', 986, 600, [page1, page2, page3, page4], 'Tessaro',
    '<customwidgets><customwidget><class>TImagePanel</class><extends>QWidget</extends>'
    '<header>dubbing/controls/transpanel.h</header></customwidget></customwidgets>'))
open(os.path.join(out, 'guideformatfrm.ui'), 'w').write(form('TfrmGuideFormat', 'QDialog', 720, 560, [
    (L, 'imgBottom', (0, 0, 720, 560)),
    (L, 'lblTitle', (20, 12, 400, 24), '选择输出格式'),
    (B, 'btnClose', (684, 10, 26, 22), '×'),
    (P, 'pnBtnList', (0, 50, 170, 450)),
    (P, 'pnVSB', (685, 60, 25, 430), None, [('QScrollBar', 'VSB_For_lvFormat', (0, 0, 25, 430))]),
    (B, 'btnOk', (500, 514, 95, 32), '确定'),
    (B, 'btnCancel', (605, 514, 95, 32), '取消'),
    (L, 'imgNormal', (0, 0, 1, 1)), (L, 'imgOn', (0, 0, 1, 1)), (L, 'imgSelect', (0, 0, 1, 1)),
], '选择输出格式'))
open(os.path.join(out, 'convertresultfrm.ui'), 'w').write(form('TfrmConvertResult', 'QDialog', 423, 176, [
    (L, 'Image1', (0, 0, 423, 176)),
    (L, 'lblTitle', (16, 10, 300, 22), '提示'),
    (L, 'lblInfo', (30, 50, 363, 60), '', (),
     '<property name="alignment"><set>Qt::AlignCenter</set></property><property name="wordWrap"><bool>true</bool></property>'),
    (B, 'btnOk', (164, 128, 95, 32), '确定'),
], '提示'))
