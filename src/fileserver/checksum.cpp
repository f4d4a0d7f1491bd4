#include "fileserver/checksum.h"
