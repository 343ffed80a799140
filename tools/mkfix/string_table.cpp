/*
 * Holds the installer's default string table: one text for each id from 0 to kStringCount - 1,
 * handed out through DefaultStrings. Every entry is a std::string_view over a string literal, so
 * the table sits in static storage for the whole program and needs no construction at run time.
 * The four empty entries stay empty here; nothing in this file fills them. Ids 24, 25, 26, 33, 46
 * and 48 carry %s markers, so changing an entry's markers changes how many values it expects to be
 * filled with. The doubled backslashes in ids 40 and 41 are escapes, and each pair stands for one
 * backslash in the text.
 */
#include "tools/mkfix/string_table.h"

namespace mkfix {
namespace {

// Texts used by the installer exactly as it shows them, odd spacing and
// spelling included. Ids 5 to 7 are shown by no path but must exist,
// because the installer stops loading at the first missing id.
constexpr std::array<std::string_view, kStringCount> kDefaultStrings = {
    /*  0 */ "",  // package data, made from the labels
    /*  1 */ "vstrings.dll",
    /*  2 */ "",  // package data, made from the labels
    /*  3 */ "Incremental Installer",
    /*  4 */ "Command Line Help.\n"
             "\tNOCHECKSUM - skip Application Integrity Verification.\n"
             "\tNOUSER - automatic upgrade mode (must be used with REVERT option for reverting hotfixes only).\n"
             "\tREVERT Label - (witn nouser) in revert mode will try to revert to the specified label.\n"
             "\tLISTFIX - lists installed hotfixes and fixpacks.\n"
             "\tFIXDETAILS - lists files belonging to hotfixes and their status.\n"
             "\tCONTENTS - lists files belonging to this hotfix.\n",
    /*  5 */ "Reserved string 5.",
    /*  6 */ "Reserved string 6.",
    /*  7 */ "Reserved string 7.",
    /*  8 */ "Miral Velor/Corvan or a Velor/Corvan related process is still running.  Please close it before pressing OK to continue.\n"
             " On systems with UAC you need to Run as administrator.",
    /*  9 */ "Unable to open log file UPGRADE.LOG. Exiting.",
    /* 10 */ "Unable to find the Miral Velor program files. Using default directory.",
    /* 11 */ "Unable to find the Miral Velor data files.  Using default directory.",
    /* 12 */ "Unable to find the system directory.  Using default.",
    /* 13 */ "CreateDialog() failed.  Exiting.",
    /* 14 */ "Next",
    /* 15 */ "Back",
    /* 16 */ "Close",
    /* 17 */ "Welcome to the Miral Velor Incremental Installer.",
    /* 18 */ "Velor program files have been found in:",
    /* 19 */ "and Velor data files have been found in:",
    /* 20 */ "Press Next to begin upgrading Velor, press Close to exit Installer.",
    /* 21 */ "Invalid Program directory",
    /* 22 */ "Invalid Data directory",
    /* 23 */ "Identifying the installed release of Velor.",
    /* 24 */ "Identified %s. Press Next to begin upgrading to %s",
    /* 25 */ "Identified %s. Press Next to begin reverting to %s",
    /* 26 */ "Installer found the incorrect version %s of Velor in %s.  Please check to ensure this is the correct directory or use a corresponding installer. See the file UPGRADE.LOG for more information.",
    /* 27 */ "Upgrading Velor...",
    /* 28 */ "Reverting Velor...",
    /* 29 */ "Upgrading Templates...",
    /* 30 */ "Current file:",
    /* 31 */ "Total:",
    /* 32 */ "There are no version resources in this executable. It is either corrupt or built wrong.",
    /* 33 */ "There is insufficent disk space available on %s.  You need %s Kbytes, but have only %s Kbytes.",
    /* 34 */ "Failed to upgrade Velor.  See the file UPGRADE.LOG for more information.",
    /* 35 */ "Failed to upgrade Templates. See the file UPGRADE.LOG for more information.",
    /* 36 */ "Congratulations, you have successfully upgraded this product.",
    /* 37 */ "Congratulations, you have successfully reverted this product.",
    /* 38 */ "If you abort now your Velor installation will be unchanged.  Are you sure you want to abort?",
    /* 39 */ "Aborted by user.",
    /* 40 */ "The Miral Velor registry key does not specify the correct location of Miral Velor.\n"
             "Please check HKEY_LOCAL_MACHINE\\Software\\Miral\\Velor\\Path",
    /* 41 */ "The Miral Corvan registry key does not specify the correct location of Miral Corvan.\n"
             "Please check HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan\\Path",
    /* 42 */ "",  // package data, made from the labels
    /* 43 */ "",  // package data, made from the labels
    /* 44 */ "Please, select release version to revert to:",
    /* 45 */ "Installer hasn't found the correct backup version of velor to revert to.",
    /* 46 */ "%s is not valid version to revert to.",
    /* 47 */ "You haven't specified release version to revert to. ",
    /* 48 */ "You need to upgrade to %s before reverting. \n\tPress Next to upgrade. Press Close to abort.",
    /* 49 */ "Please, read the following license agreement carefully.",
    /* 50 */ "Can't find license.txt. Exiting.",
    /* 51 */ "Can't find UpgradeVersion.exe. Exiting.",
};

}  // namespace

// This returns a reference to the single static array, not a copy, so a view or reference a caller
// keeps stays valid; the array is constexpr and cannot be changed through it. If kStringCount were
// larger than the 52 initializers above, the extra entries would be empty views. If it were
// smaller, the initializer list would not compile.
const std::array<std::string_view, kStringCount>& DefaultStrings() { return kDefaultStrings; }

}  // namespace mkfix
