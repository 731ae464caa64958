#pragma once

#include <map>
#include <string>

namespace tavrin::repositorires {

// Parameters of a signed request: the same map is signed and sent as the query, so the
// signed values are always the values sent. Names sort in ascending byte order.
using queryParams = std::map<std::string, std::string>;

// The values concatenated in ascending byte order of their names, names left out;
// an empty map gives "".
std::string SortQueryParams(const queryParams& params);

// The signature of the class-package platform: MD5 of SortQueryParams followed by the
// secret `pellum.appID`, as 32 lower-case hex digits. A missing or non-text `pellum.appID`
// stops the process with "pellum.appID config not found".
std::string SignQueryParams(const queryParams& params);

// The same signature with the secret given.
std::string SignQueryParamsWith(const queryParams& params, const std::string& secret);

}  // namespace tavrin::repositorires
