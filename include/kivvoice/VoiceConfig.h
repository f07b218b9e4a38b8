// Lookups in the voice configuration document. The first call of any of them
// reads the document from the host's configuration service; it is never read
// again. A missing key, or a value that does not convert, reads as 0, false,
// 0.0 or the empty string. None of them lets an exception out.
#pragma once

#include <string>

#include "kivvoice/Export.h"

KIV_EXPORT int voiceConfigGetInt(const std::string& key);
KIV_EXPORT bool voiceConfigGetBool(const std::string& key);
KIV_EXPORT double voiceConfigGetDouble(const std::string& key);
KIV_EXPORT std::string voiceConfigGetString(const std::string& key);
