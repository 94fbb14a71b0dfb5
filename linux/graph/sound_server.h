// Where the sound server is: found by the routes its client library takes,
// and asked whether it answers, before any sink is made for it.
#pragma once

#include <atomic>
#include <string>

// What was found of the sound server.
struct FoundSoundServer {
  std::string address;     // of one that answered; "" when none did
  bool waiting = false;    // one took the connection and has not answered yet
  bool session = false;    // that one is the login session's
  std::string waiting_at;  // the address of the one that is waiting, when the library told it
};

// The sound server that answers, by libpulse's own routes and then, when
// the environment names no server and no runtime folder, at the login
// session's socket. Nothing is looked for when no server may be there
// (judged from the environment and the files alone, without loading the
// library). A server is given 1 s to take the connection and, once it has,
// 5 s to answer; one that took it and is still silent is `waiting`. No
// server is started for the asking.
FoundSoundServer FindSoundServer();

// For a server that was `waiting`: waits for it, asking again now and then,
// until it answers or `stop` is set; its address, or "" once stopped.
std::string AwaitSoundServer(const FoundSoundServer& found, const std::atomic<bool>& stop);
