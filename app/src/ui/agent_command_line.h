#pragma once

namespace kestrova {

// The agent's command line holds only --help and --version; it takes no settings from it.

// Answers --help and --version and ends the process, before any window system is needed (also
// with no display). Call first in main, before the application object exists.
void answerInformationOptions(int argc, char *argv[]);

// Once the application object has taken Qt's own options (-platform, -style ...), refuses
// whatever is left: the process ends with a message.
void refuseUnknownArguments();

} // namespace kestrova
