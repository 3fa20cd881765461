#pragma once

#include "handlers/servicecontext.h"
#include "http/server.h"

#include <map>
#include <string>
#include <vector>

namespace rovuder::service {

// Settings from an optional file (`key = value` lines, `#` comments) and from `--key value`
// arguments, which win. Every limit has a default fit for one machine.
struct Config {
    ServerSettings server;
    ServiceSettings service;
    std::string dataDir;
    std::string database;
    std::string carrierTable;
    bool publicUrlGiven = false;

    std::string command;                             // first word: serve, init, user-add, …
    std::vector<std::string> positional;             // words after the command
    std::multimap<std::string, std::string> options; // every --key value, including repeats

    std::string option(const std::string &key, const std::string &fallback = {}) const;
    std::vector<std::string> all(const std::string &key) const;
};

// Throws std::runtime_error with a message for the user on a bad argument or setting.
Config loadConfig(int argc, char **argv);

std::string usage();

} // namespace rovuder::service
