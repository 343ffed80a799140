/*
 * Turns a resource kind number from resources.h into its type name, with one case for each enum
 * value and no state.
 */
#include "package/resources.h"

const char* ResourceTypeName(int kind) {
    switch (kind) {
    case RES_VERSION: return "VERSION";
    case RES_FILEENTRY: return "FILEENTRY";
    case RES_UPDATE: return "UPDATE";
    case RES_LICENSEENTRY: return "LICENSEENTRY";
    case RES_UPDATE64ENTRY: return "UPDATE64ENTRY";
    case RES_UPDATECABENTRY: return "UPDATECABENTRY";
    case RES_TOOLENTRY: return "TOOLENTRY";
    case RES_MSPATCHENTRY: return "MSPATCHENTRY";
    case RES_FILEMETA: return "FILEMETA";
    // Any other number, including the unlisted 4 and 9, gives nullptr rather than a name.
    default: return nullptr;
    }
}
