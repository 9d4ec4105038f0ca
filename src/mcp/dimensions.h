// What a query for some metrics may be broken down by: every dimension the
// planner accepts with them and the time grains it accepts.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "core/project.h"
#include "core/result.h"
#include "plan/error.h"
#include "plan/plan.h"

namespace korvel::mcp {

// The columns of every table the planner reaches without a fan-out join from
// each table the metrics are computed on (one, or several answered together),
// named as a query names them (table.column), with type, description, synonyms
// and deprecation; the time column the grains bucket (each fact's) and the
// grains the metrics accept. The refusals are the planner's: no_metrics,
// unknown_metric.
Result<json::Value, plan::QueryError> list_dimensions(const plan::ProjectIndex& index,
                                                     const std::vector<std::string>& metrics);

}  // namespace korvel::mcp
