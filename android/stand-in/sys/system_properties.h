/* Stands in for the C library header of the platform that libcutils'
 * <cutils/properties.h> includes: the two limits it takes from it, with the
 * platform's values. Used only by android/check. */
#pragma once

#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92
