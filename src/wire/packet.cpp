#include "wire/packet.hpp"
