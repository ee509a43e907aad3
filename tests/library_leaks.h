// The leak checker's view of the window system's and the font
// configuration's lifelong state, for test programs (see the runtime's
// header).
#pragma once
#include "runtime/library_leaks.h"
