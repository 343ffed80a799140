#include <string>

#include "startup/entry.h"

int main(int argc, char** argv) {
    // The original receives one command-line text; the shell has already
    // removed the quotes it understood, so the words join with one blank.
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            commandLine += ' ';
        commandLine += argv[i];
    }
    return Entry(commandLine);
}
