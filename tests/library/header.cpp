// The public header as a C++ program sees it: compiles cleanly and has the
// same record layout as in C.
#include "layout_asserts.h"
#include "zem_km.h"
