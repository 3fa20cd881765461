#pragma once

#include <chrono>

namespace rovuder::service {

class Router;
class ServiceContext;

// Every operation at /api/<name>, and the published pictures under /media/.
void addRoutes(Router &router, ServiceContext &context);

// Removes uploads that no profile uses (left by a crash) and that were last written over
// uploadSweepAge ago; returns how many.
inline constexpr std::chrono::hours uploadSweepAge{1};
int sweepUploads(ServiceContext &context);

// Each group registers its own operations.
void addProfileRoutes(Router &router, ServiceContext &context);
void addLookupRoutes(Router &router, ServiceContext &context);

} // namespace rovuder::service
