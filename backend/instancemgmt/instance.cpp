#include "backend/instancemgmt/instance.h"
