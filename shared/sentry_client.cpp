#include "shared/sentry.hpp"
