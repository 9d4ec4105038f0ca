// The planning chain along the data's way: the query reader, the binder
// (name resolution) and the join graph.
#pragma once

#include "sql/bind.h"
#include "sql/join_graph.h"
#include "sql/query_reader.h"
