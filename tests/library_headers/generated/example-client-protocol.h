#pragma once

// Stands in for a header the build generates.
