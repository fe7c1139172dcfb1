// One line per request: which server, method, path and status. The query
// string is left out on purpose: it can carry authorization codes.
export function requestLog(name, log) {
  return (req, res, next) => {
    res.on('finish', () => {
      const path = (req.originalUrl ?? req.url).split('?')[0];
      log(`${name}: ${req.method} ${path} -> ${res.statusCode}`);
    });
    next();
  };
}
