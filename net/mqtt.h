#pragma once

void mqttStateLoop();
