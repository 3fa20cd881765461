#pragma once

namespace rovuder::service {

class Router;
class ServiceContext;

// Every operation at /api/<name>, and the published pictures under /media/.
void addRoutes(Router &router, ServiceContext &context);

// Each group registers its own operations.
void addProfileRoutes(Router &router, ServiceContext &context);
void addLookupRoutes(Router &router, ServiceContext &context);

} // namespace rovuder::service
