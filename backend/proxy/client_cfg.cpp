#include "backend/proxy/client_cfg.h"
