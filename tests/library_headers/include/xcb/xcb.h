#pragma once

// Stands in for a library's header: its path is what the check refuses.
