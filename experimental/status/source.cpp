#include "experimental/status/source.h"
