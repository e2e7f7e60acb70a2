// Placeholder until the child-process runner lands.
#include "shared/process.hpp"
