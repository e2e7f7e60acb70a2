// Placeholder until the Beast-based client lands.
#include "shared/http.hpp"
