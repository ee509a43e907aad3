// The base runtime: the platform layer every program of the suite is built on.
// Each module has a header of its own; this header declares them all.
//
// Where an operation lives, by its prefix:
//   con_   console, keys, control events, program entry        runtime/con.h
//   txt_   formatting, printing, message boxes, stored texts   runtime/txt.h, stored_text.h
//   text_  string and number utilities                         runtime/text.h
//   thr_ tim_ sys_ (threads, ticket locks, clocks, time,
//          priorities, exit, command line)                     runtime/thr.h
//   sys_   run-time libraries                                  runtime/lib.h
//   mem_   page memory, arenas, scratch                        runtime/mem.h
//   fs_    files and directories                               runtime/fs.h
//   err_ dig_  crash reports, fatal errors, file digests       runtime/err.h
//   rnd_ sort_ math_ geo_  numeric helpers                     runtime/num.h
//   snd_   sound output                                        runtime/snd.h
//   net_   network transport: framed messages, raw TCP         runtime/net.h, net_consts.h
//   win_   window surface, commands, keys of the window        runtime/win.h
//          mouse events and the resize corner                  runtime/mouse.h
//          drawing primitives, fonts and text                  runtime/draw.h
//
// Texts: a runtime operation takes texts as txt_in, which is either a plain
// `const char*` (passed as it is) or a stored text from TX("...") (deciphered
// on the way in). Texts from outside the program are always plain.
#pragma once
#include "runtime/stored_text.h"
#include "runtime/rt_types.h"
#include "runtime/con.h"
#include "runtime/txt.h"
#include "runtime/text.h"
#include "runtime/thr.h"
#include "runtime/mem.h"
#include "runtime/fs.h"
#include "runtime/err.h"
#include "runtime/num.h"
#include "runtime/snd.h"
#include "runtime/lib.h"
#include "runtime/net.h"
#include "runtime/mouse.h"
#include "runtime/win.h"
#include "runtime/draw.h"
