#include "tests/system/gdb/gdb_fixture.h"
