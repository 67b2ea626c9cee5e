'use strict';
require('./same-bytes.js').testFolder('real');
