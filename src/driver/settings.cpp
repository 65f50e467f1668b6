/*
 * Defines the single process-wide settings object, which starts with the header's defaults.
 */
#include "driver/settings.h"

Settings settings;
