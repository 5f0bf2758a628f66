// Steps and their results as JSON, the form in which they cross into another process. Every
// byte string (arguments, paths, input) is written with each byte as the code point of the
// same value, so that any bytes survive and ASCII reads as it is.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "steps.h"

namespace steps {

// The JSON in a file; throws std::runtime_error where it cannot be read, and
// nlohmann::json::exception where it is not JSON.
nlohmann::json readJsonFile(const std::string& path);

nlohmann::json toJson(const Steps& steps);
// Throws nlohmann::json::exception or std::invalid_argument where the JSON is not steps.
Steps stepsFromJson(const nlohmann::json& j);

nlohmann::json toJson(const std::vector<StepResult>& results);
std::vector<StepResult> resultsFromJson(const nlohmann::json& j);

}  // namespace steps
