// The planning chain along the data's way: the query reader, the binder
// (name resolution) and the join graph.
#pragma once

#include "plan/bind.h"
#include "plan/join_graph.h"
#include "plan/query_reader.h"
