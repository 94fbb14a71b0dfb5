// Where the sound server is: found by the routes its client library takes,
// and asked whether it answers, before any sink is made for it.
#pragma once

#include <string>

// The address of a sound server that answers, by libpulse's own routes and
// then, when the environment names no server and no runtime folder, at the
// login session's socket; "" when none may be there (judged from the
// environment and the files alone, without loading the library) or none
// answers within a second. No server is started for the asking.
std::string FindSoundServer();
