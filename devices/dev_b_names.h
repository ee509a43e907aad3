// Names of device library B and its 13 entry points in binding order (stored
// texts).
#pragma once
#include "runtime/stored_text.h"

#define DEV_B_LIBRARY TX("libsimb.so")  // the device library, looked for beside the program

#define DEV_B_ENTRY_1 TX("simb_open_api")
#define DEV_B_ENTRY_2 TX("simb_close_api")
#define DEV_B_ENTRY_3 TX("simb_post_select")
#define DEV_B_ENTRY_4 TX("simb_api_version")
#define DEV_B_ENTRY_5 TX("simb_lock_api")
#define DEV_B_ENTRY_6 TX("simb_unlock_api")
#define DEV_B_ENTRY_7 TX("simb_get_devices")
#define DEV_B_ENTRY_8 TX("simb_select_device")
#define DEV_B_ENTRY_9 TX("simb_release_device")
#define DEV_B_ENTRY_10 TX("simb_get_params")
#define DEV_B_ENTRY_11 TX("simb_update")
#define DEV_B_ENTRY_12 TX("simb_init")
#define DEV_B_ENTRY_13 TX("simb_uninit")
