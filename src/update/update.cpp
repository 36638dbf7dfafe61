#include "update/update.h"
