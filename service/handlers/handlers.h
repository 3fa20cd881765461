#pragma once

namespace rovuder::service {

class Router;
class ServiceContext;

// Every operation at /api/<name>, and the published pictures under /media/.
void addRoutes(Router &router, ServiceContext &context);

// Removes what a killed writer left in the uploads folder (half-written files, pictures no profile
// uses) and no running writer holds; returns how many.
int sweepUploads(ServiceContext &context);

// Each group registers its own operations.
void addProfileRoutes(Router &router, ServiceContext &context);
void addLookupRoutes(Router &router, ServiceContext &context);

} // namespace rovuder::service
