// What the bridge tells the hang watch about its pages (PageViews, ProbePlan). UI thread only.
#pragma once

#include <functional>

namespace vantel::page_host {

enum class PageTraffic {
    Handed, // the host handed a page an answer or an event
    Heard,  // a message came from a page
};

using PageTrafficListener = std::function<void(PageTraffic)>;

} // namespace vantel::page_host
