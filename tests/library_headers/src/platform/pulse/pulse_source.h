#pragma once

// The project's own folder named like a library's: not refused.
