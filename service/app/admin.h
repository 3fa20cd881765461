#pragma once

namespace rovuder::service {

struct Config;
class Store;
class PhoneAnalyzer;

// The admin commands of the executable (everything but serve); returns the exit status.
int runAdminCommand(const Config &config, Store &store, const PhoneAnalyzer &phones);

} // namespace rovuder::service
