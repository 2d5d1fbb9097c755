// A tool's codec that reaches for the program's own writers: the include check refuses it.
#include "platform/own_files.h"
