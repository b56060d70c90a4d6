#include "net/mqtt.h"

void mqttStateLoop() {}
