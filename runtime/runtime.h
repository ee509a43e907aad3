// The base runtime: the platform layer every program of the suite is built on.
// Each module has a header of its own; this header declares them all.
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
