// Event types and the codes the kernel's own drivers and handlers name; user programs see the
// same numbers in the event records.
#pragma once

#define EV_SYN 0x00
#define EV_KEY 0x01
#define EV_REL 0x02
#define EV_ABS 0x03
#define EV_MSC 0x04
#define EV_SW 0x05
#define EV_LED 0x11
#define EV_SND 0x12
#define EV_REP 0x14
#define EV_FF 0x15
#define EV_PWR 0x16
#define EV_FF_STATUS 0x17
#define EV_MAX 0x1f
#define EV_CNT (EV_MAX + 1)

#define SYN_REPORT 0
#define SYN_CONFIG 1
#define SYN_MT_REPORT 2
#define SYN_DROPPED 3
#define SYN_MAX 0xf

#define KEY_RESERVED 0
#define KEY_ESC 1
#define KEY_1 2
#define KEY_2 3
#define KEY_3 4
#define KEY_0 11
#define KEY_MINUS 12
#define KEY_BACKSPACE 14
#define KEY_TAB 15
#define KEY_Q 16
#define KEY_W 17
#define KEY_E 18
#define KEY_R 19
#define KEY_T 20
#define KEY_Y 21
#define KEY_I 23
#define KEY_O 24
#define KEY_P 25
#define KEY_ENTER 28
#define KEY_LEFTCTRL 29
#define KEY_A 30
#define KEY_S 31
#define KEY_F 33
#define KEY_D 32
#define KEY_H 35
#define KEY_APOSTROPHE 40
#define KEY_GRAVE 41
#define KEY_LEFTSHIFT 42
#define KEY_Z 44
#define KEY_X 45
#define KEY_C 46
#define KEY_B 48
#define KEY_N 49
#define KEY_RIGHTSHIFT 54
#define KEY_LEFTALT 56
#define KEY_SPACE 57
#define KEY_CAPSLOCK 58
#define KEY_F1 59
#define KEY_F2 60
#define KEY_NUMLOCK 69
#define KEY_SCROLLLOCK 70
#define KEY_KP7 71
#define KEY_KP8 72
#define KEY_KP9 73
#define KEY_KP4 75
#define KEY_KP5 76
#define KEY_KP6 77
#define KEY_KP1 79
#define KEY_KP2 80
#define KEY_KP3 81
#define KEY_KP0 82
#define KEY_KPDOT 83
#define KEY_KPENTER 96
#define KEY_RIGHTCTRL 97
#define KEY_SYSRQ 99
#define KEY_RIGHTALT 100
#define KEY_UP 103
#define KEY_LEFT 105
#define KEY_RIGHT 106
#define KEY_DOWN 108
#define KEY_DELETE 111
#define KEY_PAUSE 119
#define KEY_HANGEUL 122
#define KEY_HANJA 123
#define KEY_MIN_INTERESTING 113
#define KEY_MAX 0x2ff
#define KEY_CNT (KEY_MAX + 1)
#define BTN_MIDDLE 0x112
#define BTN_DEAD 0x12f
#define KEY_BRL_DOT1 0x1f1
#define KEY_BRL_DOT8 0x1f8
#define KEY_BRL_DOT10 0x1fa

#define REL_HWHEEL 0x06
#define REL_WHEEL 0x08
#define REL_MAX 0x0f
#define REL_CNT (REL_MAX + 1)

#define ABS_X 0x00
#define ABS_MT_SLOT 0x2f
#define ABS_MT_FIRST 0x30
#define ABS_MT_POSITION_X 0x35
#define ABS_MT_TRACKING_ID 0x39
#define ABS_MT_LAST 0x3d
#define ABS_MAX 0x3f
#define ABS_CNT (ABS_MAX + 1)

#define SW_MAX 0x0f
#define SW_CNT (SW_MAX + 1)

#define MSC_SCAN 0x04
#define MSC_RAW 0x03
#define MSC_MAX 0x07
#define MSC_CNT (MSC_MAX + 1)

#define LED_NUML 0x00
#define LED_CAPSL 0x01
#define LED_SCROLLL 0x02
#define LED_COMPOSE 0x03
#define LED_KANA 0x04
#define LED_SLEEP 0x05
#define LED_SUSPEND 0x06
#define LED_MUTE 0x07
#define LED_MISC 0x08
#define LED_MAX 0x0f
#define LED_CNT (LED_MAX + 1)

#define REP_DELAY 0x00
#define REP_PERIOD 0x01
#define REP_MAX 0x01
#define REP_CNT (REP_MAX + 1)

#define SND_CLICK 0x00
#define SND_BELL 0x01
#define SND_TONE 0x02
#define SND_MAX 0x07
#define SND_CNT (SND_MAX + 1)

#define FF_MAX 0x7f
#define FF_CNT (FF_MAX + 1)

#define INPUT_PROP_MAX 0x1f
#define INPUT_PROP_CNT (INPUT_PROP_MAX + 1)

#define BUS_I8042 0x11
