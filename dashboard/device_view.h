// The device view: one page (device.html, device.js, view.js, view.css, uPlot) and its data
// endpoints over the service's database, read only:
//   GET /api/overview                      applications, data classes, consent, forwarding,
//                                          storage, totals
//   GET /api/series?from=S&to=S            records per application and data class over time
//   GET /api/latest?app=&class=&limit=N    the newest records
// Every request carries the token (http/view_access.h); the data is that of DeviceData.
#ifndef ZELVO_DASHBOARD_DEVICE_VIEW_H_
#define ZELVO_DASHBOARD_DEVICE_VIEW_H_

#include <httplib.h>

#include <memory>
#include <string>

#include "dashboard/device_data.h"

namespace Zelvo {
namespace Dashboard {

// Registers the page, its files and the endpoints on server, behind the token.
void ServeDeviceView(httplib::Server& server, std::shared_ptr<const DeviceData> data,
                     const std::string& token);

}  // namespace Dashboard
}  // namespace Zelvo

#endif  // ZELVO_DASHBOARD_DEVICE_VIEW_H_
