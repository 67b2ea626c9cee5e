// The API for ES modules: the same functions as the CommonJS main export, also by name.
import api from './tessark.js';

export const { run, runProbe, optimize, optimizeArgs, probe, TessarkError } = api;
export default api;
