-- The sample database of `kova serve --sample`: a small shop and its
-- market, a few hundred rows in four tables, the same on every start.
-- It holds what real data holds: NULLs, text, decimals, dates before
-- 1970 and timestamps. The documentation's examples run against it.

-- 200 parts; every seventh has no note, every 25th no price yet
CREATE OR REPLACE TABLE items AS
SELECT
    i::BIGINT AS id,
    (['bolt', 'nut', 'washer', 'screw', 'rivet', 'hinge', 'bracket', 'spring'])[1 + (i - 1) % 8]
        || CASE WHEN i > 8 THEN ' M' || (2 + (i - 1) // 8)::VARCHAR ELSE '' END AS name,
    CASE WHEN i % 25 = 0 THEN NULL
         ELSE (0.25 + ((i * 37) % 1000) / 100)::DECIMAL(8, 2) END AS price,
    DATE '2023-01-02' + ((i * 11) % 365)::INTEGER AS added,
    CASE WHEN i % 7 = 0 THEN NULL
         WHEN i % 3 = 0 THEN 'stainless'
         WHEN i % 3 = 1 THEN 'zinc plated'
         ELSE 'brass, "marine" grade' END AS note
FROM range(1, 201) AS t(i);

-- 120 customers, born between 1931 and 2005; a third without an e-mail address
CREATE OR REPLACE TABLE people AS
SELECT
    i::BIGINT AS id,
    (['Ana', 'Bo', 'Chen', 'Dara', 'Émile', 'Farah', 'Gus', 'Hanne', 'Ivo', 'Jun'])[1 + (i - 1) % 10]
        || ' ' || (['Kowalski', 'Lindqvist', 'Moreau', 'Nakamura', 'O''Brien', 'Petrov'])[1 + (i - 1) % 6]
        AS name,
    DATE '1931-03-15' + ((i * 227) % 27000)::INTEGER AS born,
    CASE WHEN i % 3 = 0 THEN NULL ELSE 'p' || i::VARCHAR || '@example.com' END AS email,
    (['Lisbon', 'Oslo', 'Kyoto', 'Lagos', 'Quito'])[1 + i % 5] AS city
FROM range(1, 121) AS t(i);

-- 500 orders over 2024; some not shipped yet
CREATE OR REPLACE TABLE orders AS
SELECT
    i::BIGINT AS id,
    (1 + (i * 13) % 200)::BIGINT AS item_id,
    (1 + (i * 7) % 120)::BIGINT AS person_id,
    (1 + i % 9)::INTEGER AS quantity,
    TIMESTAMP '2024-01-01 08:00:00' + to_seconds(i * 62011) AS ordered_at,
    CASE WHEN i % 11 = 0 THEN NULL
         ELSE TIMESTAMP '2024-01-01 08:00:00' + to_seconds(i * 62011 + 86400 * (1 + i % 4)) END
        AS shipped_at
FROM range(1, 501) AS t(i);

-- 480 trades on eight symbols over ten days, ids from 0
CREATE OR REPLACE TABLE trades AS
SELECT
    i::BIGINT AS id,
    DATE '2024-03-01' + (i // 48)::INTEGER AS day,
    TIMESTAMP '2024-03-01 09:30:00' + to_days((i // 48)::INTEGER)
        + to_microseconds((i % 48) * 487500000) AS time,
    (['AAPL', 'AMZN', 'AVGO', 'GOOG', 'META', 'MSFT', 'NVDA', 'TSLA'])[1 + i % 8] AS symbol,
    round(([180, 175, 1250, 140, 480, 410, 850, 200]::DOUBLE[])[1 + i % 8]
          * (1 + 0.01 * sin(i / 40)), 2) AS price,
    (1 + (i * 37) % 500)::INTEGER AS size,
    (['X', 'Y', 'Z'])[1 + i % 3] AS venue
FROM range(0, 480) AS t(i);
