#include "fileserver/archive.h"
