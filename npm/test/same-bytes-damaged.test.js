'use strict';
require('./same-bytes.js').testFolder('damaged');
