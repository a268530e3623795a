-- Sample data for the demo: a million trades over one trading day
-- (09:30 to 16:00), in time order, on eight symbols whose prices drift
-- slowly around a base price of their own.
SELECT setseed(0.42);

CREATE TABLE trades AS
WITH ticks AS (
    SELECT i, (hash(i) % 8)::INTEGER AS k, random() AS noise
    FROM range(1000000) AS t(i)
)
SELECT
    TIMESTAMP '2024-03-01 09:30:00' + to_microseconds(i * 23400) AS time,
    (['AAPL', 'AMZN', 'AVGO', 'GOOG', 'META', 'MSFT', 'NVDA', 'TSLA'])[k + 1] AS symbol,
    round(([180, 175, 1250, 140, 480, 410, 850, 200]::DOUBLE[])[k + 1]
          * (1 + 0.01 * sin(i / 40000 + k) + 0.002 * (noise - 0.5)), 2) AS price,
    (1 + hash(i * 7) % 500)::INTEGER AS size
FROM ticks;
