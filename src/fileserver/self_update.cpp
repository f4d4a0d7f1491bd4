#include "fileserver/self_update.h"
