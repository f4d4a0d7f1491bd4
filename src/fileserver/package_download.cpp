#include "fileserver/package_download.h"
