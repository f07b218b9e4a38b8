/*
 * Gives GUID_NULL its definition, used in comparisons as "no device".
 */
#include "kivwin/types.h"

const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
