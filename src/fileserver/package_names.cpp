#include "fileserver/package_names.h"
